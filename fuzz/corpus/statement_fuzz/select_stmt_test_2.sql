SELECT name FROM u WHERE pw = 'nope'
SELECT u.name FROM u JOIN u AS v ON u.name = v.name WHERE u.pw = 'other'
